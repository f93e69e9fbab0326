"""Regular meshes observed over their column centres: the kernel table and its products."""
