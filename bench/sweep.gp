# The size sweep of qvx_bench as a PNG:
#   gnuplot -c bench/sweep.gp DATA PNG
# DATA is qvx_bench's --csv output: the size, then MB/s and messages/s for
# each transport in the order of the header line.

data = ARG1
out = ARG2
set terminal pngcairo size 960,600 font ",11" noenhanced
set output out
set title "One writer, one reader, separate processes: throughput by message size (medians)"
set xlabel "message size (bytes)"
set ylabel "MB/s"
set logscale x 2
set logscale y 10
set xrange [48:90000]
set format x "%.0f"
set xtics ("64" 64, "184" 184, "256" 256, "1 Ki" 1024, "1992" 1992, "4 Ki" 4096, "16 Ki" 16384, "64 Ki" 65536)
set grid xtics ytics mytics
set key left top
set datafile missing "NaN"

# Column names come from the header: "# size xqueue_MBps xqueue_msgps ...".
header = system("head -1 '".data."'")
n = (words(header) - 2) / 2
label(i) = word(header, 2 * i + 1)[1:strstrt(word(header, 2 * i + 1), "_MBps") - 1]
title_of(name) = name eq "xqueue" ? "XQueue (ours)" : \
                 name eq "mqueue" ? "POSIX mqueue" : \
                 name eq "unix" ? "Unix socket (seqpacket)" : \
                 name eq "pipe" ? "pipe (FIFO, framed)" : \
                 name eq "boost" ? "Boost.Interprocess mq" : \
                 name eq "ring" ? "futex ring (reference)" : name

plot for [i=1:n] data using 1:(column(2 * i)) with linespoints \
     lw (label(i) eq "xqueue" ? 3 : 1.5) \
     pt (2 * i) title (title_of(label(i)))
