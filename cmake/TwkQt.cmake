# twk_qt_target(<target>): the project's flags plus moc for this one target. Qt-free targets get no
# moc pass, so CMAKE_AUTOMOC stays off.
function(twk_qt_target target)
    twk_target(${target})
    set_target_properties(${target} PROPERTIES AUTOMOC ON)
endfunction()
