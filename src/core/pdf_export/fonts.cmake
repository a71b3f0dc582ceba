# The four Inter faces the PDF export embeds, as TrueType files in "fonts" beside the
# program (the folder of the executable holds its resources). They are instances of
# Debian's variable Inter font (fonts-inter-variable), made with fontTools
# (python3-fonttools): Debian's static Inter faces are CFF outlines, which the PDF
# writer cannot embed.
set(zephrin_inter_source /usr/share/fonts/truetype/inter-vf)
set(zephrin_font_dir ${PROJECT_BINARY_DIR}/fonts)
execute_process(COMMAND /usr/bin/python3 -c "import fontTools.varLib.instancer"
  RESULT_VARIABLE zephrin_fonttools_missing OUTPUT_QUIET ERROR_QUIET)
if(zephrin_fonttools_missing OR NOT EXISTS ${zephrin_inter_source}/Inter-roman.var.ttf)
  message(WARNING "PDF export: fonts-inter-variable or python3-fonttools is missing (scripts/setup installs them); "
    "the export fails to load its fonts until they are there")
  add_custom_target(zephrin_pdf_fonts)
else()
  set(zephrin_font_outputs)
  foreach(face "Regular;roman;400" "Bold;roman;700" "Italic;italic;400" "BoldItalic;italic;700")
    list(GET face 0 style)
    list(GET face 1 source)
    list(GET face 2 weight)
    set(output ${zephrin_font_dir}/Inter-${style}.ttf)
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${zephrin_font_dir}
      COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/make_inter_faces.py
        ${zephrin_inter_source}/Inter-${source}.var.ttf ${weight} ${style} ${output}
      DEPENDS ${CMAKE_CURRENT_LIST_DIR}/make_inter_faces.py ${zephrin_inter_source}/Inter-${source}.var.ttf
      COMMENT "Making the Inter ${style} face")
    list(APPEND zephrin_font_outputs ${output})
  endforeach()
  add_custom_target(zephrin_pdf_fonts ALL DEPENDS ${zephrin_font_outputs})
endif()
add_dependencies(zephrin_core_pdf_export zephrin_pdf_fonts)
