"""Recording one run: resources, records, interrupts, the stepping loop, checkpoints and resume."""
