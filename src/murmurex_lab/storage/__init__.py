"""What the lab keeps on disk: durable writes, recorded stores, checkpoints and the names of the
files a run directory holds."""
