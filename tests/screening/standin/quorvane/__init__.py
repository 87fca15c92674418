"""Test stand-in for the researcher's package: only its full-test worker."""
