#pragma once

// The export and import names of a Windows PE file (a DLL or program of the Windows builds), read
// from the file itself as the system's loader reads it.

#include <string>
#include <vector>

namespace test {

struct pe_tables {
    std::vector<std::string> exports;
    std::vector<std::string> imports;  // the DLLs it imports from, in lower case
};

// Throws for a file that is not a whole PE file.
pe_tables read_pe_tables(const char *path);

}  // namespace test
