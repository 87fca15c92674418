# Agent simulation and agent trade factors.
korvanta_kernels(
  agent_validation/factors_extra.cpp
)
