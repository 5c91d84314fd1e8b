#!/usr/bin/env bash
# Spreads ./dl.txt over several hosts with GNU parallel and brings the
# videos and the logs back:
#
#   scripts/hosts.sh LOGINS
#
# LOGINS holds one ssh login per line, as GNU parallel's --sshloginfile
# reads them: [user@]host, or an ssh command line that ends in the host
# ("ssh -p 2222 alice@dl3.example.org"). Blank lines and lines starting with
# # are skipped. Every host needs quernfeld on its PATH (the package) and
# rsync, with which GNU parallel moves the files; nothing else is copied.
#
# Each line of ./dl.txt goes to one host, chosen by a hash of its trimmed
# text, so that the same link always lands on the same host and a line is
# never fetched by two. A host runs quernfeld in a working directory of its
# own, under GNU parallel's ~/.parallel/tmp, that holds its share of the
# list and is removed afterwards. Then:
#
# - the videos come into ./output, as from a run on this machine;
# - the hosts' logs come out on standard error as one log ordered by time,
#   every line prefixed with its host in brackets, followed by this
#   script's own report;
# - the share of a host that could not be reached, or whose run failed, is
#   written to ./rerun.txt, in list order, ready to become the dl.txt of
#   another run.
#
# The shares, the hosts' own logs and GNU parallel's job log stay in
# ./quernfeld-hosts until the next run.
#
# Exit status: 0 when every host ran its share; 2 when a host failed (see
# ./rerun.txt); 3 when all ran but two hosts brought back files of one name
# (the second is left in ./quernfeld-hosts/HOST/output); 1 for other errors.
#
# The times in the log are each host's local time: set TZ, which goes to
# the hosts with the proxy settings, when their zones differ.
set -euo pipefail

usage() {
  echo "usage: $0 LOGINS   (run where ./dl.txt is; see the head of this script)" >&2
  exit 1
}
[ $# -eq 1 ] || usage
logins=$1
[ -r "$logins" ] || { echo "$0: cannot read $logins" >&2; exit 1; }
[ -r dl.txt ] || { echo "$0: cannot read ./dl.txt" >&2; exit 1; }
command -v parallel >/dev/null || { echo "$0: GNU parallel is not installed" >&2; exit 1; }

stage=quernfeld-hosts
rm -rf "$stage" rerun.txt
mkdir -p "$stage" output

# The split. Writes $stage/HOST/dl.txt for every host with a share, the
# login file GNU parallel reads (host N in a host group of its own, so that
# its share runs there and nowhere else), the jobs, and the hosts' names in
# order.
perl -e '
  use strict;
  use warnings;
  use Digest::MD5 qw(md5);
  use Encode qw(decode encode);
  my ($logins, $stage) = @ARGV;

  open(my $lf, "<", $logins) or die "$logins: $!\n";
  my (@login, @label, %taken);
  while (my $l = <$lf>) {
    $l =~ s/^\s+|\s+$//g;
    next if $l eq "" || $l =~ /^#/;
    # A count of CPUs or host groups of the users own would clash with ours.
    $l =~ s{^(\@[^/\s]*/)?(\d+/)?}{};
    my $host = (split /\s+/, $l)[-1];
    $host =~ s/^.*\@//;
    $host =~ s/[^A-Za-z0-9._-]/_/g;
    my ($name, $n) = ($host, 1);
    $name = $host . "-" . ++$n while $taken{$name};
    $taken{$name} = 1;
    push @login, $l;
    push @label, $name;
  }
  die "$logins: no logins\n" unless @login;

  open(my $in, "<:raw", "dl.txt") or die "dl.txt: $!\n";
  my @share = map { "" } @login;
  # The host of every line of the list, for the rerun file.
  open(my $assign, ">", "$stage/assign") or die "$!\n";
  while (my $line = <$in>) {
    $line .= "\n" unless $line =~ /\n\z/;
    # Trimmed as quernfeld trims: Unicode white space when the line is
    # UTF-8, ASCII white space otherwise.
    my $text = eval { decode("UTF-8", my $copy = $line, Encode::FB_CROAK) };
    if (defined $text) {
      $text =~ s/^\s+|\s+$//g;
      $text = encode("UTF-8", $text);
    } else {
      ($text = $line) =~ s/^[ \t\n\r\f\x0b]+|[ \t\n\r\f\x0b]+$//g;
    }
    if ($text eq "") {
      print $assign "-\n";
      next;
    }
    my $i = unpack("N", md5($text)) % @login;
    $share[$i] .= $line;
    print $assign "$i\n";
  }

  open(my $slf, ">", "$stage/sshlogins") or die "$!\n";
  open(my $jobs, ">", "$stage/jobs") or die "$!\n";
  open(my $names, ">", "$stage/hosts") or die "$!\n";
  for my $i (0 .. $#login) {
    print $names "$label[$i]\n";
    next if $share[$i] eq "";
    print $slf "\@h$i/1/$login[$i]\n";
    print $jobs "$label[$i]\@h$i\n";
    mkdir("$stage/$label[$i]") or die "$stage/$label[$i]: $!\n";
    open(my $out, ">:raw", "$stage/$label[$i]/dl.txt") or die "$!\n";
    print $out $share[$i];
    close($out) or die "$!\n";
  }
' "$logins" "$stage" || exit 1

env_args=()
for name in http_proxy https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY TZ; do
  [ -n "${!name+set}" ] && env_args+=(--env "$name")
done

if [ -s "$stage/jobs" ]; then
  # A job's status is the host's: 255 when ssh could not log in, 127 when
  # quernfeld is not installed, quernfeld's own otherwise. parallel's
  # status counts the failed jobs, which the job log tells one by one.
  (cd "$stage" && parallel --will-cite --hostgroups --sshloginfile sshlogins \
    --workdir ... --transferfile '{}/dl.txt' --return '{}/output' --return '{}/log.txt' \
    --cleanup --joblog joblog "${env_args[@]}" \
    'cd {} && mkdir -p output && quernfeld >/dev/null 2>log.txt' \
    :::: jobs >parallel.log 2>&1) || true
fi

# The merge, the files and the report; its status is the script's.
perl -e '
  use strict;
  use warnings;
  my ($stage) = @ARGV;
  open(my $hf, "<", "$stage/hosts") or die "$!\n";
  chomp(my @hosts = <$hf>);

  # Hosts that ran their share: exit value and signal 0 in the job log.
  my %ran;
  if (open(my $jl, "<", "$stage/joblog")) {
    <$jl>;
    while (<$jl>) {
      chomp;
      my @f = split /\t/, $_, 9;
      next unless @f == 9 && $f[8] =~ /^cd (\S+) &&/;
      $ran{$1} = $f[6] == 0 && $f[7] == 0 ? "" : "exit status $f[6], signal $f[7]";
    }
  }

  # The log entries of every host, each with its continuation lines, in
  # the order of their times; within one second, hosts keep their order.
  my @entries;
  for my $h (0 .. $#hosts) {
    open(my $lf, "<:raw", "$stage/$hosts[$h]/log.txt") or next;
    my $seq = 0;
    while (my $line = <$lf>) {
      $line .= "\n" unless $line =~ /\n\z/;
      my ($time) = $line =~ m{^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) };
      if (defined $time || !@entries || $entries[-1][1] != $h) {
        push @entries, [$time // "", $h, $seq++, ""];
      }
      $entries[-1][3] .= "[$hosts[$h]] $line";
    }
  }
  print STDERR $_->[3]
    for sort { $a->[0] cmp $b->[0] || $a->[1] <=> $b->[1] || $a->[2] <=> $b->[2] } @entries;

  sub note {
    my @t = localtime;
    printf STDERR "%04d/%02d/%02d %02d:%02d:%02d %s\n",
      $t[5] + 1900, $t[4] + 1, @t[3, 2, 1, 0], shift;
  }

  my ($clashed, %from, %failed) = (0);
  for my $host (@hosts) {
    next unless -e "$stage/$host/dl.txt";
    if (!exists $ran{$host}) {
      note("$host: did not run; see $stage/parallel.log");
    } elsif ($ran{$host} ne "") {
      my $why = $ran{$host} =~ /^exit status 255,/ ? ": ssh could not log in" : "";
      note("$host: failed ($ran{$host}$why); see $stage/parallel.log");
    }
    # What a failed run wrote is kept too: a download that broke off keeps
    # its bytes, as on this machine.
    my $dir = "$stage/$host/output";
    if (opendir(my $d, $dir)) {
      for my $name (sort grep { $_ ne "." && $_ ne ".." } readdir $d) {
        if (exists $from{$name}) {
          note("$host: ./output/$name came from $from{$name} too; " .
               "the copy of $host is left in $dir");
          $clashed = 1;
          next;
        }
        $from{$name} = $host;
        rename("$dir/$name", "output/$name") or die "output/$name: $!\n";
      }
    }
    $failed{$host} = 1 unless exists $ran{$host} && $ran{$host} eq "";
  }

  # The failed shares in list order: a rerun meets its lines as the first
  # run did.
  if (%failed) {
    open(my $in, "<:raw", "dl.txt") or die "dl.txt: $!\n";
    open(my $as, "<", "$stage/assign") or die "$!\n";
    open(my $r, ">:raw", "rerun.txt") or die "rerun.txt: $!\n";
    my %count;
    while (my $line = <$in>) {
      chomp(my $i = <$as>);
      next if $i eq "-" || !$failed{$hosts[$i]};
      $line .= "\n" unless $line =~ /\n\z/;
      print $r $line;
      $count{$hosts[$i]}++;
    }
    close($r) or die "rerun.txt: $!\n";
    note("$_: its share of $count{$_} lines is in ./rerun.txt") for sort keys %count;
  }
  exit(%failed ? 2 : 3) if %failed || $clashed;
  note("every host ran its share");
' "$stage"
