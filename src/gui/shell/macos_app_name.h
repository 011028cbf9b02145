#pragma once
// macOS shows a process under its bundle's name; a Manager started from a plain executable would
// show as "orvenmark-manager". Called before the application object exists. Does nothing elsewhere.
namespace orvenmark::gui {

// Sets the process title and the main bundle's CFBundleName and CFBundleDisplayName to name, and
// makes argv[0] the name. Each step's failure is ignored.
void set_macos_app_name(const char* name, int argc, char** argv);

}  // namespace orvenmark::gui
