# Agent simulation and agent trade factors.
korvanta_kernels(
  agent_simulator/agent_simulator.cpp
  agent_trading_features/agent_trading_features.cpp
  agent_trading_features/feature_arrays.cpp
  agent_validation/factor_pieces.cpp
  agent_validation/factors_extra.cpp
  agent_validation/validation_factors.cpp
)
korvanta_entries(
  agent_trading_features.cpp
  agent_simulator.cpp
  agent_validation.cpp
)
