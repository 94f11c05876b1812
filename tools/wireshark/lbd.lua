-- SPDX-License-Identifier: GPL-2.0-only
-- lbd.lua: a Wireshark dissector for lbd's loop-detection probes (EtherType 0x9900).
--
-- A probe is a broadcast frame sent by the access point on one of its ports, untagged or behind one
-- 802.1Q tag. Its 26-byte payload, all in network order:
--
--   offset  size  field
--        0     2  reserved (0)
--        2     6  device MAC (the access point's address, also the frame's source)
--        8     2  slot: the port the probe was sent for (0..4)
--       10    16  token: the port's token, compared byte for byte when the probe comes back
--
-- The module takes a frame for one of its probes only when, as its hook sees it, the EtherType at offset 12
-- is 0x9900, or 0x8100 with 0x9900 at offset 16 (one 802.1Q tag looked through, no more), and the 26-byte
-- payload is whole. A frame of this EtherType that fails that as it stands in the capture (two tags, an
-- 802.1ad outer tag, too short) is shown all the same, marked "not a probe as it stands" with the reason;
-- `lbd.probe == 0` finds those frames. A bridge port that receives a frame takes its outer tag off before
-- the hooks run, so a received frame with one tag too many is still taken (docs/protocol.md).
--
-- Use:  wireshark -X lua_script:tools/wireshark/lbd.lua capture.pcap
--       tshark -X lua_script:tools/wireshark/lbd.lua -r capture.pcap -Y lbd
-- or copy the file into the personal Lua plugins folder.

local lbd = Proto("lbd", "lbd loop-detection probe")

local f_reserved = ProtoField.uint16("lbd.reserved", "Reserved", base.HEX)
local f_devmac   = ProtoField.ether("lbd.devmac", "Device MAC")
local f_slot     = ProtoField.uint16("lbd.slot", "Slot", base.DEC)
local f_token    = ProtoField.bytes("lbd.token", "Token")
local f_type     = ProtoField.uint16("lbd.ethertype", "EtherType", base.HEX,
                                     { [0x9900] = "lbd loop-detection probe" })
local f_probe    = ProtoField.bool("lbd.probe", "A probe by its format, as it stands")
lbd.fields = { f_reserved, f_devmac, f_slot, f_token, f_type, f_probe }

local e_short    = ProtoExpert.new("lbd.short", "Probe payload shorter than 26 bytes",
                                   expert.group.MALFORMED, expert.severity.ERROR)
local e_slot     = ProtoExpert.new("lbd.slot.range", "Slot beyond the five ports (0..4): the module ignores this probe",
                                   expert.group.PROTOCOL, expert.severity.WARN)
local e_reserved = ProtoExpert.new("lbd.reserved.nonzero", "Reserved field is not 0",
                                   expert.group.PROTOCOL, expert.severity.NOTE)
local e_notprobe = ProtoExpert.new("lbd.not_probe", "Not a probe as it stands",
                                   expert.group.PROTOCOL, expert.severity.WARN)
lbd.experts = { e_short, e_slot, e_reserved, e_notprobe }

-- What came before the payload, as the Ethernet and 802.1Q dissectors decoded it.
local eth_type  = Field.new("eth.type")
local vlan_type = Field.new("vlan.etype")

local PAYLOAD_LEN = 26

-- The address as six hex pairs: no name resolution in the summary.
local function mac_text(range)
    local b = {}
    for i = 0, 5 do
        b[#b + 1] = string.format("%02x", range(i, 1):uint())
    end
    return table.concat(b, ":")
end

-- Why the module would not take this frame for a probe as it stands, or nil. The payload starts 14 bytes into an
-- untagged frame and 18 into a frame with one 802.1Q tag; anywhere else there were more tags, or another
-- kind of tag, in front of it.
local function not_probe_reason(tvb)
    local outer = eth_type()
    local tags = { vlan_type() }
    if #tags > 1 then
        return string.format("%d VLAN tags (the module looks through one; a port that receives it takes the outer one off first)", #tags)
    end
    if outer and outer.value ~= 0x9900 and outer.value ~= 0x8100 then
        return string.format("outer tag 0x%04x (the module looks through 802.1Q only; a port that receives it takes this tag off first)", outer.value)
    end
    if tvb:len() < PAYLOAD_LEN then
        return string.format("%d bytes of payload, not 26", tvb:len())
    end
    return nil
end

function lbd.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol = "LBD"
    local subtree = tree:add(lbd, tvb(0, math.min(tvb:len(), PAYLOAD_LEN)))
    -- The Ethernet layer shows this EtherType as Unknown: its names are Wireshark's own, and a script cannot
    -- add one. The name is given here.
    subtree:add(f_type, 0x9900):set_generated()
    local why = not_probe_reason(tvb)
    subtree:add(f_probe, why == nil):set_generated()
    if why then
        subtree:add_proto_expert_info(e_notprobe, "Not a probe as it stands: " .. why)
        subtree:append_text(" (not a probe as it stands: " .. why .. ")")
    end
    if tvb:len() < PAYLOAD_LEN then
        subtree:add_proto_expert_info(e_short)
        pinfo.cols.info = "lbd: not a probe as it stands: " .. why
        return
    end
    local reserved = tvb(0, 2):uint()
    local ritem = subtree:add(f_reserved, tvb(0, 2))
    if reserved ~= 0 then
        ritem:add_proto_expert_info(e_reserved)
    end
    subtree:add(f_devmac, tvb(2, 6))
    local slot = tvb(8, 2):uint()
    local sitem = subtree:add(f_slot, tvb(8, 2))
    if slot > 4 then
        sitem:add_proto_expert_info(e_slot)
    end
    subtree:add(f_token, tvb(10, 16))
    local mac = mac_text(tvb(2, 6))
    subtree:append_text(string.format(", slot %d, device %s", slot, mac))
    if why then
        pinfo.cols.info = string.format("lbd: not a probe as it stands: %s (slot %d from %s)", why, slot, mac)
    else
        pinfo.cols.info = string.format("lbd probe for slot %d from %s", slot, mac)
    end
    return PAYLOAD_LEN
end

-- The EtherType table serves both forms: Ethernet hands an untagged frame to it, and the 802.1Q
-- dissector hands it the inner EtherType of a tagged one.
DissectorTable.get("ethertype"):add(0x9900, lbd)
