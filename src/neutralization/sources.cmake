# Factor block kernels and style neutralisation.
korvanta_kernels(
  dense_solve.cpp
  tail_v2_block_neutralizer.cpp
  tail_v2_rank_roll_factor.cpp
  tail_v2_backtest_block.cpp
  tail_v2_ic_corr_filter.cpp
  factor_neutralization_io_optimized.cpp
)
korvanta_entries(
  tail_v2_block_neutralizer.cpp
  tail_v2_rank_roll_factor.cpp
  tail_v2_backtest_block.cpp
  tail_v2_ic_corr_filter.cpp
  factor_neutralization_io_optimized.cpp
)
