# Peer meeting features: level-2 day files read by header name, per-minute
# loading, the minute-grid universe, peer selection and the role features.
korvanta_kernels(
  header_csv.cpp
  symbol_loader.cpp
  universe.cpp
  selection.cpp
  role_features.cpp
  personalized_meeting_features.cpp
)
korvanta_entries(
  personalized_meeting_features.cpp
)
