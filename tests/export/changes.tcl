# Run by the waveform viewer (gtkwave -S changes.tcl FILE.vcd): prints every value change of
# every signal it read from the dump, one "change NAME TIME VALUE" line each, and quits. A
# vector's name is given without its bit range (which the viewer keeps after a NUL).
set count [gtkwave::getNumFacs]
for {set i 0} {$i < $count} {incr i} {
    set name [gtkwave::getFacName $i]
    regsub {[\x00\[].*$} $name {} shown
    foreach {time value} [gtkwave::signalChangeList $name -start_time 0 -max 1000000] {
        puts "change $shown $time $value"
    }
}
flush stdout
exit 0
