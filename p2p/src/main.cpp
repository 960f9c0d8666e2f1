// Entry point of lorquin-p2p.
int main() { return 0; }
