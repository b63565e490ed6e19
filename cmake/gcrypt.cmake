# libgcrypt (and libgpg-error, which it needs) as the imported target Gcrypt::Gcrypt.
# On Windows the static archives are named outright: a program linked against the DLL import
# libraries would need the DLLs beside it.
if(WIN32)
  set(_gcrypt_names libgcrypt.a)
  set(_gpg_error_names libgpg-error.a)
else()
  set(_gcrypt_names gcrypt)
  set(_gpg_error_names gpg-error)
endif()
find_path(GCRYPT_INCLUDE_DIR gcrypt.h REQUIRED)
find_library(GCRYPT_LIBRARY NAMES ${_gcrypt_names} REQUIRED)
find_library(GPG_ERROR_LIBRARY NAMES ${_gpg_error_names} REQUIRED)
add_library(Gcrypt::Gcrypt INTERFACE IMPORTED)
target_include_directories(Gcrypt::Gcrypt INTERFACE ${GCRYPT_INCLUDE_DIR})
target_link_libraries(Gcrypt::Gcrypt INTERFACE ${GCRYPT_LIBRARY} ${GPG_ERROR_LIBRARY})
if(WIN32)
  # The static libraries gather entropy and name sockets through these.
  target_link_libraries(Gcrypt::Gcrypt INTERFACE ws2_32 advapi32)
endif()
