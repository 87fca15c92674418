# Table, price-tree and text utilities.
korvanta_kernels(
  pandas_ext.cpp
  pandas_ext_rolling.cpp
  series_rank.cpp
  grouping.cpp
  text/string_proximity.cpp
  text/words.cpp
)
korvanta_entries(
  pandas_ext.cpp
  pandas_ext_mixed.cpp
  pandas_ext_rolling.cpp
  series_rank.cpp
  grouping.cpp
  text/string_proximity.cpp
  text/words.cpp
)
