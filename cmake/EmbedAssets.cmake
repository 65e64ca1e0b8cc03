# The operator interface's files, built into the program: our own files from assets/embed/, the
# sample labels from assets/labels/ (stored as base64), the lookup's own source as "embed/embed",
# and the front-end libraries that scripts/setup installs from npm into assets/node_modules/.
# tb_embed_assets(OUT_CPP) generates the table; every file listed is a dependency of the step.
set(TB_ASSETS_DIR ${PROJECT_SOURCE_DIR}/assets)
set(TB_NPM_DIR ${TB_ASSETS_DIR}/node_modules)

if(NOT EXISTS ${TB_NPM_DIR}/bootstrap/dist/css/bootstrap.min.css
   OR NOT EXISTS ${TB_NPM_DIR}/jquery/dist/jquery.min.js
   OR NOT EXISTS ${TB_NPM_DIR}/bootstrap2/docs/assets/css/bootstrap.css)
    message(FATAL_ERROR "The front-end libraries are missing: run scripts/setup "
                        "(npm ci in assets/).")
endif()

function(tb_embed_assets out_cpp)
    set(own ${TB_ASSETS_DIR}/embed)
    set(labels ${TB_ASSETS_DIR}/labels)
    set(bs3 ${TB_NPM_DIR}/bootstrap/dist)
    set(bs2 ${TB_NPM_DIR}/bootstrap2)
    # name | how | file [| second file]
    set(entries
        "embed/LICENSE.txt|copy|${own}/LICENSE.txt"
        "embed/bootstrap.css|css|${bs2}/docs/assets/css/bootstrap.css"
        "embed/bootstrap.min.css|css|${bs3}/css/bootstrap.min.css"
        "embed/bootstrap.min.js|copy|${bs3}/js/bootstrap.min.js"
        "embed/cardboard_flat.png|copy|${own}/cardboard_flat.png"
        "embed/cardboard_flat_@2X.png|copy|${own}/cardboard_flat_@2X.png"
        "embed/config.html|copy|${own}/config.html"
        "embed/embed|copy|${PROJECT_SOURCE_DIR}/src/embed/embed.cpp"
        "embed/glyphicons-halflings-regular.eot|copy|${bs3}/fonts/glyphicons-halflings-regular.eot"
        "embed/glyphicons-halflings-regular.svg|copy|${bs3}/fonts/glyphicons-halflings-regular.svg"
        "embed/glyphicons-halflings-regular.ttf|copy|${bs3}/fonts/glyphicons-halflings-regular.ttf"
        "embed/glyphicons-halflings-regular.woff|copy|${bs3}/fonts/glyphicons-halflings-regular.woff"
        "embed/glyphicons-halflings-white.png|copy|${bs2}/img/glyphicons-halflings-white.png"
        "embed/glyphicons-halflings.png|copy|${bs2}/img/glyphicons-halflings.png"
        "embed/index.html|copy|${own}/index.html"
        "embed/jquery.min.js|copy|${TB_NPM_DIR}/jquery/dist/jquery.min.js"
        "embed/layout.html|copy|${own}/layout.html"
        "embed/login.html|copy|${own}/login.html"
        "embed/logo1x.png|copy|${own}/logo1x.png"
        "embed/sample-label-dpl.txt|base64|${labels}/sample-label.dpl"
        "embed/sample-label-epl2.txt|base64|${labels}/sample-label.epl2"
        "embed/sample-label-zpl2.txt|base64|${labels}/sample-label.zpl"
        "embed/script.js|script|${own}/script.js|${labels}/sample-label.epl2"
        "embed/style.css|copy|${own}/style.css"
        "embed/test.html|copy|${own}/test.html"
        "embed/test.txt|copy|${own}/test.txt")
    set(manifest "")
    set(depends "")
    foreach(e IN LISTS entries)
        string(REPLACE "|" ";" fields "${e}")
        list(SUBLIST fields 2 -1 files)
        list(APPEND depends ${files})
        string(REPLACE "|" "\t" line "${e}")
        string(APPEND manifest "${line}\n")
    endforeach()
    set(manifest_file ${CMAKE_CURRENT_BINARY_DIR}/assets.manifest)
    file(WRITE ${manifest_file}.new "${manifest}")
    file(COPY_FILE ${manifest_file}.new ${manifest_file} ONLY_IF_DIFFERENT)
    add_custom_command(
        OUTPUT ${out_cpp}
        COMMAND tb-embed-gen ${manifest_file} ${out_cpp}
        DEPENDS tb-embed-gen ${manifest_file} ${depends}
        COMMENT "Compressing the built-in web files"
        VERBATIM)
endfunction()
