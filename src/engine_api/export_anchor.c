/* Anchor source of the shared library; the qel_ functions come from engine_api. */
typedef int qel_export_anchor;
