# virsh's batch mode for the stand-in virsh programs of the tests
# (tests/support/bin/virsh and tests/support/soak/bin/virsh), which load it
# with `require`. Perl from perl-base only, since every Debian machine has it.
#
# virsh reads a lone argument after its global options as a command string
# and runs the subcommands in it one by one in one process. Its parser, as
# measured on virsh 9.0 and copied here:
# - a subcommand ends at an unquoted ";" or newline; empty ones are skipped;
# - words split on unquoted space and tab only ("\r" is a word character);
# - single quotes are literal, and an unclosed one runs to the end;
# - double quotes allow backslash escapes; an unclosed one is the error
#   'missing "';
# - a backslash outside single quotes escapes the next character, a
#   backslash-newline is dropped, a trailing backslash is the error
#   "dangling \";
# - an unquoted word starting with "#" starts a comment to the end of the
#   line, and a subcommand whose first word starts with "#" (quoted) is
#   dropped whole;
# - an unknown subcommand, or an option echo does not have, is an error.
# Any error ends the whole batch before a subcommand runs: exit status 1,
# nothing on standard output. An empty string fails the same way, silently.
# Quotes may join within a word: 'a'"b"c\ d is the one word "abc d".

use strict;
use warnings;

# The words of each subcommand of a command string, as an array reference of
# array references, or the error text virsh prints (without "error: ").
sub virsh_batch_parse {
  my ($s) = @_;
  my (@cmds, @words);
  my $end = sub {
    push @cmds, [@words] if @words && $words[0] !~ /^#/;
    @words = ();
  };
  pos($s) = 0;
  while (1) {
    1 while $s =~ /\G(?:[ \t]+|\\\n)/gc;
    last if pos($s) >= length $s;
    if ($s =~ /\G[;\n]/gc || $s =~ /\G#[^\n]*\n?/gc) {
      $end->();
      next;
    }
    my $w = '';
    my $quote = '';
    while (1) {
      if ($quote eq "'") {
        if ($s =~ /\G([^']*)'/gc) {
          $w .= $1;
          $quote = '';
        } else {
          $w .= $1 if $s =~ /\G(.+)/sgc;
          last;
        }
      } elsif ($quote eq '"') {
        if ($s =~ /\G([^"\\]+)/gc) { $w .= $1 }
        elsif ($s =~ /\G"/gc) { $quote = '' }
        elsif ($s =~ /\G\\\n/gc) { }
        elsif ($s =~ /\G\\(.)/sgc) { $w .= $1 }
        elsif ($s =~ /\G\\/gc) { return "dangling \\" }
        else { return 'missing "' }
      } else {
        if ($s =~ /\G([^ \t;\n'"\\]+)/gc) { $w .= $1 }
        elsif ($s =~ /\G(['"])/gc) { $quote = $1 }
        elsif ($s =~ /\G\\\n/gc) { }
        elsif ($s =~ /\G\\(.)/sgc) { $w .= $1 }
        elsif ($s =~ /\G\\/gc) { return "dangling \\" }
        else { last }
      }
    }
    push @words, $w;
  }
  $end->();
  return \@cmds;
}

# Takes virsh's global options off the front of @ARGV (those the daemon
# gives: "--readonly", or "-r") and returns them, so that what is left reads
# as it would without them.
sub virsh_global_options {
  my @options;
  push @options, shift @ARGV while @ARGV && ($ARGV[0] eq '--readonly' || $ARGV[0] eq '-r');
  return @options;
}

# How a program called with these arguments runs: undef for a single run
# (several words, or a lone word that is its own one-word command, such as
# "list"), otherwise the parsed batch as virsh_batch_parse gives it. $known
# tells whether a subcommand name other than echo is known.
sub virsh_batch_of {
  my ($known, @args) = @_;
  return undef if @args != 1;
  return '' if $args[0] eq '';
  my $cmds = virsh_batch_parse($args[0]);
  return $cmds unless ref $cmds;
  return undef
    if @$cmds == 1 && @{$cmds->[0]} == 1 && $cmds->[0][0] eq $args[0] && $args[0] ne "echo";
  for my $cmd (@$cmds) {
    my $name = $cmd->[0];
    if ($name eq 'echo') {
      my $err = echo_words($cmd);
      return $err unless ref $err;
    } elsif (!$known->($name)) {
      return "unknown command: '$name'";
    }
  }
  return $cmds;
}

# echo's words and whether it has --err, or the error text for an option it
# does not have ("--" ends the options). With FAKE_VIRSH_ECHO_NO_ERR set, echo
# has no --err, as a virsh that does not take the option.
sub echo_words {
  my ($cmd) = @_;
  my ($err, @words) = (0);
  my @rest = @$cmd[1 .. $#$cmd];
  while (@rest) {
    my $w = shift @rest;
    if ($w eq '--') { push @words, @rest; last }
    elsif ($w eq '--err' && !$ENV{FAKE_VIRSH_ECHO_NO_ERR}) { $err = 1 }
    elsif ($w =~ /^--/) { return "command 'echo' doesn't support option $w" }
    else { push @words, $w }
  }
  return [$err, @words];
}

# Runs an echo subcommand: its words joined by single spaces and a newline, or
# with --err, "error: WORDS" on standard error and an empty line. Status 0.
sub virsh_echo {
  my ($cmd) = @_;
  my ($err, @words) = @{echo_words($cmd)};
  if ($err) {
    print STDERR 'error: ', join(' ', @words), "\n";
    print "\n";
  } else {
    print join(' ', @words), "\n";
  }
  return 0;
}

# Ends a batch that failed to parse as virsh does.
sub virsh_batch_refused {
  my ($error) = @_;
  print STDERR "error: $error\n" if $error ne '';
  exit 1;
}

1;
