/* The shared library is the engine archive linked whole; this file only gives the
   target a source of its own. */
typedef int sorlib_export_anchor;
