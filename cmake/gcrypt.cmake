# libgcrypt (and libgpg-error, which it needs) as the imported target Gcrypt::Gcrypt.
find_path(GCRYPT_INCLUDE_DIR gcrypt.h REQUIRED)
find_library(GCRYPT_LIBRARY gcrypt REQUIRED)
find_library(GPG_ERROR_LIBRARY gpg-error REQUIRED)
add_library(Gcrypt::Gcrypt INTERFACE IMPORTED)
target_include_directories(Gcrypt::Gcrypt INTERFACE ${GCRYPT_INCLUDE_DIR})
target_link_libraries(Gcrypt::Gcrypt INTERFACE ${GCRYPT_LIBRARY} ${GPG_ERROR_LIBRARY})
if(WIN32)
  # The static libraries gather entropy and name sockets through these.
  target_link_libraries(Gcrypt::Gcrypt INTERFACE ws2_32 advapi32)
endif()
