// WexaServer entry point; the service host replaces this with the command line and service entry.
int main() { return 0; }
