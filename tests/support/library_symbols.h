// What a shared library shows the dynamic linker: its soname and the
// symbols it defines, with their version nodes (read with objdump and nm).
#pragma once

#include <map>
#include <string>

namespace testsupport {

// The file of a library this process has loaded under soname ("" if none).
std::string loadedLibrary(const char* soname);
// The output of a shell command (empty when it cannot run).
std::string runCommand(const std::string& command);
// SONAME from `objdump -p`.
std::string soname(const std::string& library);
// Defined dynamic symbols -> their version node ("" when unversioned); the
// version nodes' own symbols are left out.
std::map<std::string, std::string> definedSymbols(const std::string& library);

} // namespace testsupport
