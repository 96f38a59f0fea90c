# The running test guest's boot sector: no operating system, only disk traffic
# the hypervisor counts. Once a second it reads one sector of the second disk
# and one of its own, then writes the buffer back to its own disk, idling with
# hlt in between so the guest costs almost no host CPU.
#
# setup.sh writes these 512 bytes with printf, so no assembler is needed to set
# the hypervisor up. After a change, regenerate the bytes with:
#   as --32 -o /tmp/bs.o bootsector.S && ld -m elf_i386 -Ttext=0x7c00 --oformat=binary -o /tmp/bs.bin /tmp/bs.o
#   od -An -tx1 -v /tmp/bs.bin
.code16
.globl _start
_start:
  cli
  xor %ax, %ax
  mov %ax, %ds
  mov %ax, %es
  mov %ax, %ss
  mov $0x7c00, %sp
  sti
  mov %dl, drive            # the firmware passes the boot drive in dl

again:
  mov drive, %dl
  xor $1, %dl               # the other disk: 0x81 when booted from 0x80
  mov $0x0201, %ax          # read one sector
  call sector2
  mov drive, %dl
  mov $0x0201, %ax          # read one sector of our own disk
  call sector2
  mov drive, %dl
  mov $0x0301, %ax          # write it back
  call sector2

  mov 0x46c, %si            # BIOS tick count, 18.2 a second
wait:
  hlt
  mov 0x46c, %ax
  sub %si, %ax
  cmp $18, %ax
  jb wait
  jmp again

# int 13h on sector 2, head 0, cylinder 0 of drive dl, buffer 0:8000; ax says
# what to do. Errors are ignored: the next second tries again.
sector2:
  mov $0x0002, %cx
  xor %dh, %dh
  mov $0x8000, %bx
  int $0x13
  ret

drive:
  .byte 0

  .org 510
  .byte 0x55, 0xaa
