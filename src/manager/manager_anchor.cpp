namespace orvenmark::config { int manager_anchor() { return 0; } }
