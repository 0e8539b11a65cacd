"""Docstring texts that several test files check."""

# The local-mode rule every sw_* docstring ends its first paragraph with.
LOCAL_RULE = (
    "\n\nLocal mode: an alignment starts at a cell of value 0, and its gap runs never run\n"
    "along row 0 or column 0 (no gap comes before the first aligned letters). With a\n"
    "negative gap cost (a bonus) a local score can therefore fall below the global\n"
    "score of the same pair: \"A\" against \"CA\" (identity matrix, gap_open_a -1,\n"
    "gap_extend_a 0) scores 1.0 local and 2.0 global.")
