# Asymmetric large resting-order events.
korvanta_kernels(
  allo_microstructure.cpp
  allo_detection.cpp
  allo_morphology.cpp
  allo_event_features.cpp
  allo_microstructure_v2.cpp
  allo_microstructure_v3.cpp
)
korvanta_entries(
  allo_microstructure.cpp
)
