"""Ensembles: one model over a grid of parameters and many seeds, run on Dask distributed."""
