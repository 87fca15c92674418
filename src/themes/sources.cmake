# Theme clustering factors.
korvanta_kernels(
  minute_block.cpp
)
korvanta_entries(
)
