#pragma once

// Test support: reads back the first sheet of an .xlsx file (unzip for the
// archive, pugixml for its XML) as the cells a spreadsheet would see, with
// each cell's type and number format. Test code only.

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "common/testing/CommandUnit.h"

namespace vesk_testing {

struct TXlsxCell {
  // The cell's t attribute: "s" (shared text), "inlineStr", "str" (a
  // formula's text), "b", "e", or "" for a number.
  std::string Type;
  std::string Value;         // the text, or the number as written
  std::string NumberFormat;  // the format code of its style; "" for General
  bool HasFormula = false;   // an <f> element: a spreadsheet would run it
};

struct TXlsxSheet {
  std::string Name;                        // the first sheet's name
  std::map<std::string, TXlsxCell> Cells;  // by reference: "A1", "B2", ...
  std::string FrozenAt;                    // the frozen pane's top-left cell
  std::string AutoFilter;                  // the autofilter's range: "A1:I3"
};

// A text as a spreadsheet reads it: "_xHHHH_" stands for the character
// U+HHHH below U+0080 (how a control character such as CR is written).
inline std::string XlsxText(const std::string& xml) {
  std::string text;
  for (size_t i = 0; i < xml.size(); ++i) {
    if (xml.compare(i, 2, "_x") == 0 && i + 7 <= xml.size() && xml[i + 6] == '_') {
      const std::string hex = xml.substr(i + 2, 4);
      if (hex.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos) {
        const unsigned long code = std::stoul(hex, nullptr, 16);
        if (code < 0x80) {
          text += static_cast<char>(code);
          i += 6;
          continue;
        }
      }
    }
    text += xml[i];
  }
  return text;
}

// One member of the archive, or "" (and a test failure in the caller's check)
// when unzip cannot read it.
inline std::string XlsxPart(const std::filesystem::path& file, const std::string& part) {
  std::string quoted = "'";
  for (const char c : file.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  const TCommandResult r = RunCommand("unzip -p " + quoted + " " + part + " 2>/dev/null");
  return r.Status == 0 ? r.Output : std::string();
}

// False with *error when the archive or one of its parts does not read.
inline bool ReadXlsxSheet(const std::filesystem::path& file, TXlsxSheet* sheet,
                          std::string* error) {
  pugi::xml_document workbook, styles, strings, data;
  const auto load = [&](pugi::xml_document& doc, const std::string& part, bool required) {
    const std::string xml = XlsxPart(file, part);
    if (xml.empty()) {
      if (required) *error = "no " + part;
      return !required;
    }
    if (!doc.load_buffer(xml.data(), xml.size())) {
      *error = "bad XML in " + part;
      return false;
    }
    return true;
  };
  if (!load(workbook, "xl/workbook.xml", true) || !load(styles, "xl/styles.xml", true) ||
      !load(strings, "xl/sharedStrings.xml", false) ||
      !load(data, "xl/worksheets/sheet1.xml", true)) {
    return false;
  }
  TXlsxSheet read;
  read.Name = workbook.child("workbook").child("sheets").child("sheet").attribute("name").value();

  std::map<std::string, std::string> formatCodes;  // numFmtId -> code
  const pugi::xml_node styleSheet = styles.child("styleSheet");
  for (const pugi::xml_node f : styleSheet.child("numFmts").children("numFmt")) {
    formatCodes[f.attribute("numFmtId").value()] = f.attribute("formatCode").value();
  }
  std::vector<std::string> styleFormats;  // by style index
  for (const pugi::xml_node xf : styleSheet.child("cellXfs").children("xf")) {
    const auto code = formatCodes.find(xf.attribute("numFmtId").value());
    styleFormats.push_back(code == formatCodes.end() ? std::string() : code->second);
  }
  std::vector<std::string> shared;
  for (const pugi::xml_node si : strings.child("sst").children("si")) {
    shared.push_back(XlsxText(si.child("t").text().get()));
  }

  const pugi::xml_node worksheet = data.child("worksheet");
  const pugi::xml_node pane = worksheet.child("sheetViews").child("sheetView").child("pane");
  if (std::string(pane.attribute("state").value()) == "frozen") {
    read.FrozenAt = pane.attribute("topLeftCell").value();
  }
  read.AutoFilter = worksheet.child("autoFilter").attribute("ref").value();
  for (const pugi::xml_node row : worksheet.child("sheetData").children("row")) {
    for (const pugi::xml_node c : row.children("c")) {
      TXlsxCell cell;
      cell.Type = c.attribute("t").value();
      cell.HasFormula = static_cast<bool>(c.child("f"));
      if (cell.Type == "inlineStr") {
        cell.Value = XlsxText(c.child("is").child("t").text().get());
      } else if (cell.Type == "s") {
        const size_t index = c.child("v").text().as_uint();
        cell.Value = index < shared.size() ? shared[index] : "?";
      } else {
        cell.Value = c.child("v").text().get();
      }
      const size_t style = c.attribute("s").as_uint();
      if (style < styleFormats.size()) cell.NumberFormat = styleFormats[style];
      read.Cells[c.attribute("r").value()] = cell;
    }
  }
  *sheet = std::move(read);
  return true;
}

}  // namespace vesk_testing
