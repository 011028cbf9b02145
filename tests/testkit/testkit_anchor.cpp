namespace orvenmark::testkit { int testkit_anchor() { return 0; } }
