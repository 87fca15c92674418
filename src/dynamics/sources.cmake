# Nonlinear dynamics estimators.
korvanta_kernels(
  gp_correlation_dimension.cpp
  gp_correlation_sum.cpp
  hawkes_analysis.cpp
  hawkes_advisor.cpp
  lyapunov.cpp
)
korvanta_entries(
  gp_correlation_dimension.cpp
  hawkes_analysis.cpp
  hawkes_advisor.cpp
  lyapunov.cpp
)
