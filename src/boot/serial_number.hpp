// The device serial number: kept in the serial file, made once when there is none.
#pragma once

#include <string>

namespace agent::boot {

// Reads the serial file; when it is missing or empty, makes a new serial number from the
// vendor code ("32_<VENDOR>_<12 hex>-DISKSN", upper case) and stores it.
std::string FixSerialNumber(const std::string& serialFile, const std::string& vendorCode);

// A new serial number for the vendor code.
std::string NewSerialNumber(const std::string& vendorCode);

}  // namespace agent::boot
