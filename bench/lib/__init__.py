"""What the benchmarks share: servers, relays, sides and their calls. Each script in bench/ is a driver."""
