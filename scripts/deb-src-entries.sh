#!/usr/bin/env bash
# Prints the source-package entries (deb822, "Types: deb-src") that mirror
# this machine's own configured Debian package sources: every enabled "deb"
# entry of sources.list and of sources.list.d/*.list and *.sources, with its
# URIs, suites, components and signing key as configured. The release's own
# suite also gets its backports suite, from which scripts/windows-deps.sh
# takes the one yara source served whole. Entries this script wrote before
# (velk-deb-src.sources) and "cdrom:" sources are left out. No host is named
# here: the hosts are the machine's.
#   scripts/deb-src-entries.sh [APT_DIR [CODENAME]]
#   APT_DIR defaults to /etc/apt, CODENAME to VERSION_CODENAME of /etc/os-release.
# Exit status 1, with a line on standard error, when no "deb" entry is found.
set -euo pipefail
apt_dir=${1:-/etc/apt}
codename=${2:-$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")}
files=()
[ -f "$apt_dir/sources.list" ] && files+=("$apt_dir/sources.list")
for f in "$apt_dir"/sources.list.d/*.list "$apt_dir"/sources.list.d/*.sources; do
  [ -f "$f" ] && [ "$(basename "$f")" != velk-deb-src.sources ] && files+=("$f")
done
((${#files[@]})) || { echo "deb-src-entries: no package sources in $apt_dir" >&2; exit 1; }
perl -e '
  use strict; use warnings;
  my ($codename, @files) = @ARGV;
  my (@out, %seen);
  sub emit {
    my (%e) = @_;
    return if !@{$e{uris}} || !@{$e{suites}} || grep { /^cdrom:/ } @{$e{uris}};
    my @suites = @{$e{suites}};
    push @suites, "$codename-backports"
      if $codename ne "" && (grep { $_ eq $codename } @suites) && !(grep { $_ eq "$codename-backports" } @suites);
    my $text = "Types: deb-src\nURIs: @{$e{uris}}\nSuites: @suites\n";
    $text .= "Components: @{$e{components}}\n" if @{$e{components}};
    $text .= "$_\n" for @{$e{options}};
    push @out, $text unless $seen{$text}++;
  }
  my %option_key = ("signed-by" => "Signed-By", "arch" => "Architectures", "trusted" => "Trusted");
  for my $file (@files) {
    open(my $fh, "<", $file) or die "deb-src-entries: $file: $!\n";
    local $/;
    my $text = <$fh>;
    if ($file =~ /\.sources$/) {
      for my $stanza (split /\n[ \t]*\n/, $text) {
        my (%f, $key);
        for my $line (split /\n/, $stanza) {
          next if $line =~ /^\s*#/;
          if ($line =~ /^([A-Za-z-]+):\s*(.*?)\s*$/) { $key = lc $1; $f{$key} = $2; }
          elsif ($line =~ /^\s+(\S.*?)\s*$/ && defined $key) { $f{$key} .= "\n$1"; }
        }
        next unless grep { $_ eq "deb" } split " ", ($f{types} // "");
        next if lc($f{enabled} // "yes") eq "no";
        my @options;
        for my $k (["signed-by", "Signed-By"], ["architectures", "Architectures"], ["trusted", "Trusted"]) {
          next unless defined $f{$k->[0]};
          my $v = $f{$k->[0]};
          $v =~ s/\n/\n /g;  # a key block keeps its folded lines
          push @options, "$k->[1]: $v";
        }
        emit(uris => [split " ", $f{uris} // ""], suites => [split " ", $f{suites} // ""],
             components => [split " ", $f{components} // ""], options => \@options);
      }
    } else {
      for my $line (split /\n/, $text) {
        $line =~ s/#.*//;
        next unless $line =~ /^\s*deb\s+(?:\[([^\]]*)\]\s+)?(\S+)\s+(\S+)\s*(.*?)\s*$/;
        my ($opts, $uri, $suite, $components) = ($1 // "", $2, $3, $4);
        my @options;
        for my $o (split " ", $opts) {
          my ($k, $v) = split /=/, $o, 2;
          push @options, "$option_key{$k}: " . join(" ", split /,/, $v // "") if defined $v && $option_key{$k};
        }
        emit(uris => [$uri], suites => [$suite], components => [split " ", $components], options => \@options);
      }
    }
  }
  die "deb-src-entries: no \"deb\" entry among the configured package sources\n" unless @out;
  print join("\n", @out);
' "$codename" "${files[@]}"
