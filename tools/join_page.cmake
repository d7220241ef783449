# Writes OUTPUT, the control page as served: the markup of PAGE with its
# style sheet (STYLE) and its script (SCRIPT) put inline in place of the
# <link> and <script src> elements that name them, so that the program
# serves one self-contained document. Each element must be there once.
file(READ "${PAGE}" page)
file(READ "${STYLE}" style)
file(READ "${SCRIPT}" script)
set(styleRef "<link rel=\"stylesheet\" href=\"page.css\">")
set(scriptRef "<script src=\"page.js\"></script>")
foreach(ref IN ITEMS styleRef scriptRef)
  string(FIND "${page}" "${${ref}}" first)
  string(FIND "${page}" "${${ref}}" last REVERSE)
  if(first EQUAL -1 OR NOT first EQUAL last)
    message(FATAL_ERROR "${PAGE} must hold ${${ref}} exactly once")
  endif()
endforeach()
string(REPLACE "${styleRef}" "<style>\n${style}</style>" page "${page}")
string(REPLACE "${scriptRef}" "<script>\n${script}</script>" page "${page}")
file(WRITE "${OUTPUT}.tmp" "${page}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
