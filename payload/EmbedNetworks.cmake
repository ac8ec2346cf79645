# kestrom_embed_networks(<target> INIT <file> PREDICT <file> [DEPENDS <targets or files>...])
#
# Makes the static library <target>, which defines internal::init_net_base64()
# and internal::predict_net_base64() over the texts that kestrom-pack makes of
# the two files at build time. The texts, each followed by a NUL, go into
# read-only data through the assembler's .incbin: hundreds of megabytes then
# take seconds, where a string literal would take the compiler minutes.
# DEPENDS names what must be built before packing (the makers of the files).
function(kestrom_embed_networks target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "INIT;PREDICT" "DEPENDS")
  foreach(required IN ITEMS INIT PREDICT)
    if(NOT ARG_${required})
      message(FATAL_ERROR "kestrom_embed_networks(${target}): ${required} <file> is required")
    endif()
  endforeach()
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kestrom_embed_networks(${target}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()

  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target})
  file(MAKE_DIRECTORY ${dir})
  string(MAKE_C_IDENTIFIER "kestrom_${target}" prefix)
  set(texts)
  set(asm "/* Made by kestrom_embed_networks(${target}). */\n")
  string(APPEND asm "    .section .rodata,\"a\",@progbits\n")
  foreach(net IN ITEMS init predict)
    string(TOUPPER ${net} key)
    get_filename_component(input "${ARG_${key}}" ABSOLUTE)
    set(text ${dir}/${net}_net.b64)
    add_custom_command(
      OUTPUT ${text}
      COMMAND kestrom-pack ${input} ${text}
      DEPENDS kestrom-pack ${input} ${ARG_DEPENDS}
      COMMENT "Packing ${input}"
      VERBATIM)
    list(APPEND texts ${text})
    # Global but hidden: seen by the accessors' object, never exported.
    set(symbol ${prefix}_${net}_net)
    string(APPEND asm
      "    .balign 64\n"
      "    .globl ${symbol}\n"
      "    .hidden ${symbol}\n"
      "    .type ${symbol}, @object\n"
      "${symbol}:\n"
      "    .incbin \"${text}\"\n"
      "    .byte 0\n"
      "    .size ${symbol}, . - ${symbol}\n")
  endforeach()
  string(APPEND asm "    .section .note.GNU-stack,\"\",@progbits\n")

  set(accessors "// Made by kestrom_embed_networks(${target}).\n")
  string(APPEND accessors
    "#include \"payload/network_texts.h\"\n\n"
    "extern \"C\" {\n"
    "__attribute__((visibility(\"hidden\"))) extern const char ${prefix}_init_net[];\n"
    "__attribute__((visibility(\"hidden\"))) extern const char ${prefix}_predict_net[];\n"
    "}\n\n"
    "namespace internal {\n\n"
    "const char* init_net_base64() { return ${prefix}_init_net; }\n"
    "const char* predict_net_base64() { return ${prefix}_predict_net; }\n\n"
    "}  // namespace internal\n")

  # Written at generation time and only when the content changes.
  file(GENERATE OUTPUT ${dir}/texts.S CONTENT "${asm}")
  file(GENERATE OUTPUT ${dir}/accessors.cpp CONTENT "${accessors}")
  # The assembler reads the texts itself: reassemble whenever one changes.
  set_source_files_properties(${dir}/texts.S PROPERTIES OBJECT_DEPENDS "${texts}")

  add_library(${target} STATIC ${dir}/texts.S ${dir}/accessors.cpp ${texts})
  target_include_directories(${target} PRIVATE
    $<TARGET_PROPERTY:kestrom_payload,INTERFACE_INCLUDE_DIRECTORIES>)
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()
