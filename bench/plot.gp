# The plot of bench/run, from the data files its load generator writes.
# bench/run sets terminal, out (the folder of the data) and heading.
set terminal @terminal
set output out.'/bench.png'
set multiplot layout 1,4 title heading

set title "Whole small sessions against concurrency\n(levels run 32, 8, 1; TW: sockets in TIME_WAIT at the start of each)"
set xlabel 'clients'
set ylabel 'sessions per second'
set logscale x 2
set xtics (1, 8, 32)
set xrange [0.8:40]
set yrange [0:*]
set offsets 0, 0, graph 0.45, 0
set key top left Left reverse
set grid
plot out.'/sessions.dat' using 1:2 with linespoints lw 2 title 'connect, D, G 4 KiB, Q', \
     '' using 1:3 with linespoints lw 2 title 'connect, D, L, Q', \
     '' using 1:4 with lines dt 2 lc rgb 'gray40' title '1 / fork cost (before each level)', \
     '' using 1:($4 * 0.5) with lines dt 3 lc rgb 'red' title 'required of G at 32: half of it', \
     '' using 1:2:(sprintf('%.1fk TW', $5 / 1000)) with labels offset 0,0.9 font ',8' notitle, \
     '' using 1:3:(sprintf('%.1fk TW', $6 / 1000)) with labels offset 2.5,-0.9 font ',8' notitle, \
     out.'/afterload.dat' using 1:2 with points pt 6 ps 1.4 lc rgb 'dark-green' title 'G, 1 client, fresh', \
     '' using 1:3 with points pt 7 ps 1.2 lc rgb 'dark-green' \
       title 'G, 1 client, after the sustained load (>= 0.8 of fresh)', \
     '' using 1:3:(sprintf('after: %.1fk TW', $5 / 1000)) with labels offset 5,0.6 font ',8' notitle

unset logscale x
unset offsets
set title "Sustained: 8 clients, 8 G 4 KiB per session\n(transfers per second and the server's sockets in TIME_WAIT)"
set xlabel 'seconds'
set ylabel 'transfers per second'
set y2label 'sockets in TIME_WAIT'
set xrange [0:*]
set xtics auto
set yrange [0:*]
set y2range [0:*]
set y2tics
set ytics nomirror
set key bottom right
plot out.'/sustained.dat' using 1:2 with lines lw 2 title 'transfers/s', \
     '' using 1:3 axes x1y2 with lines lw 1 lc rgb 'gray40' title 'TIME_WAIT (right axis)', \
     2000 with lines dt 3 lc rgb 'red' title 'required: 2,000/s'

unset y2label
unset y2tics
set ytics mirror
set title "One client: transfer speed against the limit\n(medians of the pairs; label: median of the pairs' ratios)"
set xlabel ''
set ylabel 'MiB/s'
set xrange [-0.6:1.6]
set yrange [0:*]
set offsets 0, 0, graph 0.15, 0
set xtics ('G 256 MiB' 0, 'P 64 MiB' 1)
set style fill solid 0.7 border -1
set boxwidth 0.35
set key top right
plot out.'/transfers.dat' using ($0 - 0.18):2 with boxes lc rgb 'gray60' title '512-byte loop (limit)', \
     '' using ($0 + 0.18):3 with boxes lc rgb 'steelblue' title 'zorvikserve', \
     '' using ($0 + 0.18):3:(sprintf('%.2f', $4)) with labels offset 0,0.8 notitle

# The session floor: zorvik's rate as a share of the minimal server's, each
# point the median of the rounds, its bar their lowest and highest.
unset style
unset boxwidth
unset offsets
stats out.'/floorcpu.dat' every ::0::0 using 3 nooutput
set title sprintf("Sessions against the session floor (same rounds)\n(bars: lowest and highest round; CPU per G session: %.2f of the floor's)", STATS_min)
set xlabel 'clients'
set ylabel 'zorvik / floor, sessions per second'
set logscale x 2
set xtics (1, 8, 32)
set xrange [0.8:40]
set yrange [0.5:1.3]
set key bottom right
plot out.'/floor.dat' using 1:2:3:4 with yerrorlines lw 2 title 'G 4 KiB / floor', \
     '' using ($1 * 1.06):5:6:7 with yerrorlines lw 2 title 'L / floor with vfork for ls', \
     '' using ($1 * 0.94):8:9:10 with yerrorlines lw 1 dt 2 title 'L / floor with fork for ls', \
     1.0 with lines dt 3 lc rgb 'red' title 'G goal: 1.0', \
     0.95 with lines dt 3 lc rgb 'dark-orange' title 'L goal: 0.95'
unset multiplot
