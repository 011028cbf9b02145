#pragma once
// What the main window hands each page: the page's own *Host (or *Services) filled in from the
// window's members. Every callback reaches the window through a QPointer, so a late call after the
// window is gone does nothing. The pages themselves never see the window.
#include "gui/account/account_tab.h"
#include "gui/account/cloud_tab.h"
#include "gui/engine/engine_tab.h"
#include "gui/setup/setup_tab.h"
#include "gui/updates/update_tab.h"
#include "gui/workflows/workflows_tab.h"

#include <functional>

namespace orvenmark::gui {

class DaroveZoverid;

// The window's state and launcher; the tray and the sidebar hear whether the engine runs; the
// release states refresh on a worker.
EngineTabHost engine_tab_host(DaroveZoverid* window);
// SetupTabHost::defaults() plus whether the window's engine runs from a folder.
SetupTabHost setup_tab_host(DaroveZoverid* window);
// The window's state; the engine address and the local engine's controls come from the Engine page.
WorkflowsTabHost workflows_tab_host(DaroveZoverid* window);
// UpdateTabServices::defaults() plus the reload of the Workflows page.
UpdateTabServices update_tab_services(DaroveZoverid* window);
// CloudTabHost::defaults() plus the sidebar's balance label.
CloudTabHost cloud_tab_host(DaroveZoverid* window);
// The window's state, account sync, wizard, sign-in screen and the reload of the Workflows page.
AccountTabHost account_tab_host(DaroveZoverid* window);
// Lines the sidebar's first button up with the Spotlight page's top.
std::function<void()> spotlight_sidebar_alignment(DaroveZoverid* window);

}  // namespace orvenmark::gui
