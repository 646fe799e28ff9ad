// Links what the program links and does nothing: the start-up floor.
int main() { return 0; }
