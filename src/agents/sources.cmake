# Agent simulation and agent trade factors.
korvanta_kernels(
  agent_simulator/agent_simulator.cpp
  agent_validation/factors_extra.cpp
  agent_validation/validation_factors.cpp
)
korvanta_entries(
  agent_simulator.cpp
  agent_validation.cpp
)
