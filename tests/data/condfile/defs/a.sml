// Definitions named by the condition file; the reader only resolves the path.
S1F1 W
