namespace orvenmark::gui { int gui_anchor() { return 0; } }
