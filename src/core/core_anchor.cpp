namespace orvenmark::core { int core_anchor() { return 0; } }
