// Temporary placeholders so the programs link while modules land one by one. None are left:
// a weak stub beside the real definition in the same archive can win the link (mingw-w64
// takes the first archive member that defines the symbol).
