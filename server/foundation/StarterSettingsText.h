// A stable text of the settings store for operators and tests: one "Field: value" line per
// field of the store in declaration order, then each user and each source with its fields
// indented. Secrets (password hashes, the private key and its passphrase, encryption
// passwords) show only as "(set)" or "(empty)"; the certificate as a short description of
// it. Strings are quoted with C-style escapes, so that empty and blank values stay visible.
//
// Threads: reads the store only; the caller keeps it from changing meanwhile.
#pragma once

#include <string>

#include "foundation/StarterSettings.h"

std::string DescribeStarterSettings(const StarterSettings& settings);
