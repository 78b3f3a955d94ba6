# Writes OUTPUT, a C++ file holding the viewer's page files as byte arrays,
# so the tool serves its page with no files beside it.
# cmake -DOUTPUT=... -DSOURCE_DIR=... -P embed_viewer.cmake
set(assets
  "index.html|/|text/html,charset=utf-8"
  "viewer.js|/viewer.js|text/javascript,charset=utf-8"
  "viewer.css|/viewer.css|text/css,charset=utf-8")
set(out "// Made by cmake/embed_viewer.cmake from tools/vyo/viewer/; do not edit.\n#include \"tools/vyo/view_assets.h\"\n\nnamespace vyo::tool {\nnamespace {\n")
set(table "")
set(index 0)
foreach(entry IN LISTS assets)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 file)
  list(GET parts 1 url)
  list(GET parts 2 type)
  string(REPLACE "," "; " type "${type}")
  file(READ "${SOURCE_DIR}/${file}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND out "const unsigned char asset${index}[] = {${bytes}0};\n")
  string(APPEND table "    {\"${url}\", \"${type}\", std::string_view(reinterpret_cast<const char*>(asset${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND out "} // namespace\n\nconst ViewerAsset viewerAssets[] = {\n${table}    {nullptr, nullptr, {}},\n};\n\n} // namespace vyo::tool\n")
file(WRITE "${OUTPUT}.tmp" "${out}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
