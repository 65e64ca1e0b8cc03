/* Tallowbird operator pages: the test-print menu entries and the packing-slip button. */
$(function () {
  "use strict";

  // The EPL2 sample shipping label, base64 (the same text as /static/sample-label-epl2.txt).
  var testLabel = "@SAMPLE_LABEL_EPL2@";
  // "~WC": the printer prints its own configuration label.
  var configLabel = "fldD";

  function printerName() {
    return $(".printer_name").first().text();
  }

  // The name is inserted as text, never as markup.
  function announce(prefix, name) {
    $("#messages").empty().append(
      document.createTextNode(prefix),
      $("<strong>").text(name),
      document.createTextNode("]")
    );
  }

  $("#printTestLabel").on("click", function (event) {
    event.preventDefault();
    $.post("/", { label: testLabel });
    announce("Sent label to printer: [", printerName());
  });

  $("#printConfigLabel").on("click", function (event) {
    event.preventDefault();
    $.post("/", { label: configLabel });
    announce("Sent config label to printer: [", printerName());
  });

  $("#print-packlist").on("click", function (event) {
    event.preventDefault();
    $.ajax({
      url: "/packlist",
      type: "POST",
      data: $("#packlist-req").val(),
      contentType: "application/json",
      dataType: "json"
    }).done(function (data) {
      window.alert("data: " + JSON.stringify(data));
    });
  });
});
