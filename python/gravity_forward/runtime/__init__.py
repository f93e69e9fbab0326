"""Runtime helpers: library loading, cancellation and the task runner, progress, atomic output, checks."""
