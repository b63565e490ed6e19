// Former name of core/crypto_backend.h, kept until every includer names the new header.
#pragma once

#include "core/crypto_backend.h"
