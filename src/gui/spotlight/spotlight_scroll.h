#pragma once
// The page's scroll areas: frameless, resizing their content, and see-through down to the page's
// own dark background (a viewport left to the palette paints the light system colour).
#include <QScrollArea>

namespace orvenmark::gui {

// A scroll area named `name` whose viewport and new content widget (returned through content)
// paint nothing.
QScrollArea* make_clear_scroll_area(const QString& name, QWidget* parent, QWidget** content);

}  // namespace orvenmark::gui
