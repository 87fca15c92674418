# Statistics and correlation matrices.
korvanta_kernels(
  statistics/statistics.cpp
  statistics/fast_correlation.cpp
  statistics/rolling_correlation_mean.cpp
  statistics/dense_eigenvalues.cpp
  statistics/eigenvalue_analysis.cpp
  statistics/eigenvalue_analysis_modified.cpp
)
korvanta_entries(
  statistics/statistics.cpp
  statistics/correlation_matrices.cpp
  statistics/eigenvalue_analysis.cpp
)
