"""The lab's vocabulary: parameter records, field and variable text, observables and provenance.

Pure computation on NumPy (and SciPy where installed); nothing here writes a file or draws.
"""
