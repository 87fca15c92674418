# Statistics, correlation matrices and copulas.
korvanta_kernels(
  copula.cpp
)
korvanta_entries(
  copula.cpp
)
