// The start-up program: everything from the log file to the event loop lives in the shell.
#include "gui/shell/app_main.h"

int main(int argc, char** argv) {
    return orvenmark::gui::run_manager(argc, argv);
}
