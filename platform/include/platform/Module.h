#pragma once
#include <string>

namespace platform {

/// Directory of the running executable (no trailing slash).
std::string ExecutableDir();

/// File name of the running executable, without its folder ("neurontoggle").
std::string ExecutableName();

/// File name of a module: "Name", "Name.dll" or "libName.so" all give "libName.so";
/// a name that contains a '/' is a path and is kept as it stands.
std::string ModuleFileName(const std::string& name);

/// Loads a module: a path as given; a bare name first beside the executable, then in
/// ../lib beside it, then through the library search path. Null on failure (see ModuleError).
void* LoadModule(const std::string& name);

/// Address of an exported symbol, or null.
void* FindSymbol(void* module, const char* symbol);

/// Address of a symbol that the program or any module it has loaded exports, or null.
void* FindProcessSymbol(const char* symbol);

/// Unloads a module of LoadModule.
void UnloadModule(void* module);

/// Text of the last module-loading error of this thread.
std::string ModuleError();

}  // namespace platform
